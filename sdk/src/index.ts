// The stage SDK: a stage project's page creates one stage, loads its scene,
// draws in the stage loop and talks to the editor's preview through a bridge.
export { createStage } from './stage.js';
export type { Stage, StageOptions, BridgeKind, InputEvent, InputHandler, OutputEvent, FrameHandler } from './stage.js';
export { defineScene, SceneStore } from './scene.js';
export type { SceneDef, SceneLayer, SceneObject } from './scene.js';
export { definePrefab } from './prefab.js';
export type { PrefabDef, PrefabParam, PrefabObject, Prefab } from './prefab.js';

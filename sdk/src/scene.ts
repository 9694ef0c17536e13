// Scenes: layers of plain objects the page draws. The SDK keeps them in a
// store the page reads every frame and changes in place.

export interface SceneObject {
  id: string;
  type: string;
  x: number;
  y: number;
  w?: number;
  h?: number;
  color?: string;
  texture?: string;
  radius?: number;
  text?: string;
  size?: number;
  visible?: boolean;
  [field: string]: unknown;
}

export interface SceneLayer {
  id: string;
  objects: SceneObject[];
}

export interface SceneDef {
  id: string;
  design: { width: number; height: number };
  layers: SceneLayer[];
}

// Checks a scene and hands it back unchanged, so scene files stay data.
export function defineScene(def: SceneDef): SceneDef {
  if (typeof def.id !== 'string' || def.id.trim() === '') {
    throw new Error('scene needs an id');
  }
  const seen = new Set<string>();
  for (const layer of def.layers) {
    for (const obj of layer.objects) {
      if (seen.has(obj.id)) {
        throw new Error(`scene ${def.id}: duplicate object id ${obj.id}`);
      }
      seen.add(obj.id);
    }
  }
  return def;
}

// The loaded scene: copies of its objects, in layer order.
export class SceneStore {
  private current: SceneDef | undefined;
  private objects: SceneObject[] = [];

  load(def: SceneDef): void {
    this.current = def;
    this.objects = [];
    for (const layer of def.layers) {
      for (const obj of layer.objects) {
        this.objects.push({ ...obj });
      }
    }
  }

  // The id of the loaded scene, or undefined.
  get id(): string | undefined {
    return this.current?.id;
  }

  // Every object of the loaded scene, back layer first.
  all(): SceneObject[] {
    return this.objects;
  }

  get(id: string): SceneObject | undefined {
    return this.objects.find((o) => o.id === id);
  }

  add(obj: SceneObject): void {
    if (this.get(obj.id)) {
      throw new Error(`duplicate object id ${obj.id}`);
    }
    this.objects.push(obj);
  }
}

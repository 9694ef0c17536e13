// Prefabs: a group of objects with parameters; `bind` names, per object, the
// fields that take a parameter's value.
import type { SceneObject } from './scene.js';

export interface PrefabParam {
  type: 'color' | 'number' | 'string' | 'boolean';
  default: string | number | boolean;
  label?: string;
}

export interface PrefabObject extends SceneObject {
  bind?: Record<string, string>;
}

export interface PrefabDef {
  id: string;
  name: string;
  kind?: string;
  params: Record<string, PrefabParam>;
  objects: PrefabObject[];
}

export interface Prefab extends PrefabDef {
  // Objects of one instance: ids prefixed with the instance id, positions
  // moved by (x, y), bound fields set from the values (defaults otherwise).
  instantiate(
    instanceId: string,
    values?: Record<string, string | number | boolean>,
    at?: { x: number; y: number },
  ): SceneObject[];
}

export function definePrefab(def: PrefabDef): Prefab {
  for (const obj of def.objects) {
    for (const [field, param] of Object.entries(obj.bind ?? {})) {
      if (!(param in def.params)) {
        throw new Error(`prefab ${def.id}: ${obj.id}.${field} is bound to unknown parameter ${param}`);
      }
    }
  }
  return {
    ...def,
    instantiate(instanceId, values = {}, at = { x: 0, y: 0 }) {
      return def.objects.map((obj) => {
        const { bind, ...rest } = obj;
        const out: SceneObject = { ...rest, id: `${instanceId}.${obj.id}`, x: obj.x + at.x, y: obj.y + at.y };
        for (const [field, param] of Object.entries(bind ?? {})) {
          const spec = def.params[param];
          const value = values[param];
          out[field] = value !== undefined && typeof value === typeof spec.default ? value : spec.default;
        }
        return out;
      });
    },
  };
}

// The CPU copies of an uploaded model: a geometry goes only after every mesh drawing it has been
// drawn once, an image only after every texture on it has been uploaded.

import {
  BufferAttribute,
  BufferGeometry,
  Group,
  Mesh,
  MeshBasicMaterial,
  type Scene,
  Texture,
  type WebGLRenderer,
} from "three";
import { describe, expect, it, vi } from "vitest";

import { dropCpuCopiesOnceUploaded } from "../src/viewer/gpu_upload";

function geometry(): BufferGeometry {
  const shape = new BufferGeometry();
  shape.setAttribute("position", new BufferAttribute(new Float32Array(9), 3));
  shape.setIndex(new BufferAttribute(new Uint16Array([0, 1, 2]), 1));
  shape.morphAttributes.position = [new BufferAttribute(new Float32Array(9), 3)];
  return shape;
}

function drawn(mesh: Mesh): void {
  mesh.onAfterRender(
    {} as WebGLRenderer,
    {} as Scene,
    mesh as never,
    mesh.geometry,
    mesh.material as never,
    new Group(),
  );
}

function uploaded(texture: Texture): void {
  texture.onUpdate?.(texture);
}

describe("dropping a model's CPU copies", () => {
  it("keeps a shared geometry until its last mesh is drawn, then keeps only the counts", () => {
    const shared = geometry();
    const first = new Mesh(shared, new MeshBasicMaterial());
    const second = new Mesh(shared, new MeshBasicMaterial());
    const root = new Group().add(first, second);
    const own = vi.fn();
    first.onAfterRender = own;
    dropCpuCopiesOnceUploaded(root);

    drawn(first);
    expect(own).toHaveBeenCalledTimes(1);
    expect(shared.attributes.position!.array).toHaveLength(9);
    drawn(second);
    for (const attribute of [
      shared.attributes.position!,
      shared.index!,
      shared.morphAttributes.position![0]!,
    ]) {
      expect(attribute.array).toHaveLength(0);
    }
    expect(shared.attributes.position!.array).toBeInstanceOf(Float32Array);
    expect(shared.index!.array).toBeInstanceOf(Uint16Array);
    expect(shared.attributes.position!.count).toBe(3);
    expect(shared.index!.count).toBe(3);
    // Each mesh's own callback is back, and later frames drop nothing more.
    expect(first.onAfterRender).toBe(own);
  });

  it("releases an image once every texture on it is uploaded, closing a bitmap", () => {
    const close = vi.fn();
    const bitmap = { width: 2, height: 2, close };
    const base = new Texture(bitmap as never);
    const sampledOtherwise = base.clone();
    const alone = new Texture({ width: 1, height: 1 } as never);
    const root = new Group().add(
      new Mesh(geometry(), new MeshBasicMaterial({ map: base, alphaMap: alone })),
      new Mesh(geometry(), new MeshBasicMaterial({ map: sampledOtherwise })),
    );
    dropCpuCopiesOnceUploaded(root);

    uploaded(base);
    expect(base.image).toBe(bitmap);
    expect(close).not.toHaveBeenCalled();
    uploaded(sampledOtherwise);
    expect(base.image).toBeNull();
    expect(close).toHaveBeenCalledTimes(1);
    expect(alone.image).not.toBeNull();
    uploaded(alone);
    expect(alone.image).toBeNull();
  });

  it("finds the maps a shader material keeps in its uniforms", () => {
    const map = new Texture({ width: 1, height: 1 } as never);
    const material = new MeshBasicMaterial();
    Object.assign(material, { uniforms: { shadeMultiplyTexture: { value: map } } });
    dropCpuCopiesOnceUploaded(new Group().add(new Mesh(geometry(), material)));
    uploaded(map);
    expect(map.image).toBeNull();
  });
});

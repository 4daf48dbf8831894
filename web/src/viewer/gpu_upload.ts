// Getting a model onto the GPU before it enters the scene, and letting go of the CPU copies of
// what it put there: the model on show never changes its geometry or its images, so once they
// are uploaded only the GPU holds them. A lost and restored context needs them again; model
// loading then reads the model afresh.

import type {
  BufferGeometry,
  Camera,
  Material,
  Mesh,
  Object3D,
  Scene,
  Source,
  Texture,
  TypedArray,
  TypedArrayConstructor,
  WebGLRenderer,
} from "three";

export interface GpuUpload {
  // Compiles the model's shader programs against the scene's lights; a model that cannot be
  // compiled here is compiled by its first frame instead.
  prepare(root: Object3D): Promise<void>;
}

export function createGpuUpload(renderer: WebGLRenderer, scene: Scene, camera: Camera): GpuUpload {
  return {
    async prepare(root: Object3D) {
      try {
        await renderer.compileAsync(root, camera, scene);
      } catch {
        // Compiled at the first frame instead.
      }
    },
  };
}

function emptied(array: TypedArray): TypedArray {
  return new (array.constructor as TypedArrayConstructor)(0);
}

// The vertex, index and morph arrays; the morph arrays live on in the renderer's morph texture,
// built at the geometry's first draw. The counts stay, and the bounds were measured before.
function dropGeometryArrays(geometry: BufferGeometry): void {
  const attributes = [
    ...Object.values(geometry.attributes),
    ...Object.values(geometry.morphAttributes).flat(),
    ...(geometry.index ? [geometry.index] : []),
  ];
  for (const attribute of attributes) {
    const owner = "isInterleavedBufferAttribute" in attribute ? attribute.data : attribute;
    owner.array = emptied(owner.array);
  }
}

function materialsOf(object: Object3D): Material[] {
  const material = (object as Mesh).material;
  return material === undefined ? [] : Array.isArray(material) ? material : [material];
}

// A material's textures: its own fields, and the uniforms of shader materials (MToon's maps are
// accessors over those).
function texturesOf(material: Material): Texture[] {
  const uniforms = (material as { uniforms?: Record<string, { value?: unknown }> }).uniforms ?? {};
  const values = [...Object.values(material), ...Object.values(uniforms).map((u) => u?.value)];
  return values.filter(
    (value): value is Texture =>
      (value as Texture | null)?.isTexture === true &&
      !(value as { isRenderTargetTexture?: boolean }).isRenderTargetTexture,
  );
}

function releaseImage(source: Source<unknown>): void {
  const data = source.data as { close?: () => void } | null;
  source.data = null;
  data?.close?.();
}

// A geometry goes once every mesh of the model that uses it has been drawn: each mesh measures
// its bounds before its first draw. An image goes once every texture on it has been uploaded,
// as textures may share an image under different sampling.
export function dropCpuCopiesOnceUploaded(root: Object3D): void {
  const meshesOf = new Map<BufferGeometry, number>();
  const texturesOn = new Map<Source<unknown>, Set<Texture>>();
  const meshes: Mesh[] = [];
  root.traverse((object) => {
    const mesh = object as Mesh;
    if (mesh.isMesh === true) {
      meshes.push(mesh);
      meshesOf.set(mesh.geometry, (meshesOf.get(mesh.geometry) ?? 0) + 1);
    }
    for (const texture of materialsOf(object).flatMap(texturesOf)) {
      if (texture.source.data) {
        const sharing = texturesOn.get(texture.source) ?? new Set<Texture>();
        sharing.add(texture);
        texturesOn.set(texture.source, sharing);
      }
    }
  });

  for (const mesh of meshes) {
    const own = mesh.onAfterRender;
    mesh.onAfterRender = (...args) => {
      mesh.onAfterRender = own;
      own.apply(mesh, args);
      const left = (meshesOf.get(mesh.geometry) ?? 1) - 1;
      meshesOf.set(mesh.geometry, left);
      if (left === 0) {
        dropGeometryArrays(mesh.geometry);
      }
    };
  }
  for (const [source, sharing] of texturesOn) {
    for (const texture of sharing) {
      const own = texture.onUpdate;
      texture.onUpdate = (uploaded: Texture) => {
        texture.onUpdate = own;
        own?.(uploaded);
        sharing.delete(texture);
        if (sharing.size === 0) {
          releaseImage(source);
        }
      };
    }
  }
}

// The expressions both models carry and the face morph targets each one drives.
// `v0` is the VRM 0.x blend-shape group: its name and its preset ('unknown' for a custom one).
export const EXPRESSIONS = [
  { name: 'happy', v0: ['Happy', 'joy'], morphs: ['happy'], blendsBlink: true },
  { name: 'angry', v0: ['Angry', 'angry'], morphs: ['angry'] },
  { name: 'sad', v0: ['Sad', 'sorrow'], morphs: ['sad'] },
  { name: 'relaxed', v0: ['Relaxed', 'fun'], morphs: ['relaxed'] },
  { name: 'surprised', v0: ['Surprised', 'unknown'], morphs: ['surprised'] },
  { name: 'aa', v0: ['A', 'a'], morphs: ['aa'] },
  { name: 'ih', v0: ['I', 'i'], morphs: ['ih'] },
  { name: 'ou', v0: ['U', 'u'], morphs: ['ou'] },
  { name: 'ee', v0: ['E', 'e'], morphs: ['ee'] },
  { name: 'oh', v0: ['O', 'o'], morphs: ['oh'] },
  { name: 'blink', v0: ['Blink', 'blink'], morphs: ['blinkLeft', 'blinkRight'] },
  { name: 'blinkLeft', v0: ['Blink_L', 'blink_l'], morphs: ['blinkLeft'] },
  { name: 'blinkRight', v0: ['Blink_R', 'blink_r'], morphs: ['blinkRight'] },
  { name: 'lookUp', v0: ['LookUp', 'lookup'], morphs: ['lookUp'] },
  { name: 'lookDown', v0: ['LookDown', 'lookdown'], morphs: ['lookDown'] },
  { name: 'lookLeft', v0: ['LookLeft', 'lookleft'], morphs: ['lookLeft'] },
  { name: 'lookRight', v0: ['LookRight', 'lookright'], morphs: ['lookRight'] },
];

// The page's emotion step drives `Joy` and `Sorrow` by these names in both versions, and
// leaves the happy and sad presets at zero, so the same faces are offered under them too.
export const CUSTOM_EXPRESSIONS = [
  { name: 'Joy', morphs: ['happy'], blendsBlink: true },
  { name: 'Sorrow', morphs: ['sad'] },
];

// Look-at by expressions: the eyes are painted on, so they move by morphs, not by bones.
export const LOOK_AT_RANGE_DEGREES = 30;

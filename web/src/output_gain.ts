// The speech output's gain node. Speech playback creates it with its first sound; the volume
// and mute controls write it whenever it exists.

export let outputGain: GainNode | undefined;

export function setOutputGain(node: GainNode | undefined): void {
  outputGain = node;
}

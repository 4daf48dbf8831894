// The fake VOICEVOX engine as a process of its own (the fake_voicevox target of the build
// beside the program).

import { FakeProcess } from "./fake_process.mjs";

export class FakeVoicevox extends FakeProcess {
  static start() {
    return FakeVoicevox.startFake("fake_voicevox", "fake VOICEVOX engine");
  }
}

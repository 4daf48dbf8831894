// The fake chat-proxy service as a process of its own (the fake_chat_proxy target of the
// build beside the program), with the codes it issues read from its output.

import { FakeProcess } from "./fake_process.mjs";
import { waitFor } from "./wait.mjs";

export class FakeChatProxy extends FakeProcess {
  static start() {
    return FakeChatProxy.startFake("fake_chat_proxy", "fake chat proxy");
  }

  // The code that /auth/request issued last for this address.
  async codeFor(email) {
    return waitFor(`a code for ${email}`, () => {
      const codes = [...this.output.matchAll(/^code (\S+) (\S+)$/gm)].filter((m) => m[1] === email);
      return codes.at(-1)?.[2];
    });
  }
}

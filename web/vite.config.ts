import { loadEnv } from "vite";
import { defineConfig } from "vitest/config";

// The program's build settings; scripts/build passes them in from the CMake cache, their only
// source, so a page build without them would embed no addresses at all.
const buildSettingNames = [
  "VITE_DEFAULT_PROXY_URL",
  "VITE_DEFAULT_VOICEVOX_URL",
  "VITE_XAI_BASE_URL",
  "VITE_PASSWORD_RESET_URL",
  "VITE_CONTACT_FORM_URL",
];

export default defineConfig(({ command, mode }) => {
  if (command === "build") {
    const env = loadEnv(mode, ".", "VITE_");
    const missing = buildSettingNames.filter((name) => !env[name]);
    if (missing.length > 0) {
      throw new Error(`missing build settings ${missing.join(", ")}: build with scripts/build`);
    }
  }
  return {
    base: "/",
    build: {
      outDir: "dist",
      emptyOutDir: true,
      // The program embeds every file of dist; a single module and stylesheet keep the table small.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      // The page is served from the program's memory, never downloaded, so a large module costs
      // nothing that splitting it would save; the limit only flags a bundle that grew far.
      chunkSizeWarningLimit: 2048,
      // Only a printed figure, and the slowest step of a build of a large module.
      reportCompressedSize: false,
    },
    // The page's tests also run the shell's script interface, which lives with the shell.
    server: { fs: { allow: [".", "../src/shell/scripts"] } },
    test: {
      environment: "jsdom",
      // Generous: a loaded machine must not fail a test that is only slow, such as a first module import.
      testTimeout: 30_000,
      include: ["src/**/*.test.ts", "test/**/*.test.ts"],
      // Stand-ins for the build settings; tests never reach these hosts.
      env: {
        VITE_DEFAULT_PROXY_URL: "https://chat-proxy.test.example",
        VITE_DEFAULT_VOICEVOX_URL: "https://voicevox.test.example",
        VITE_XAI_BASE_URL: "https://xai.test.example",
        VITE_PASSWORD_RESET_URL: "https://site.test.example/password-reset",
        VITE_CONTACT_FORM_URL: "https://site.test.example/contact",
      },
    },
  };
});

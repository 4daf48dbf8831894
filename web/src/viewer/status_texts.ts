// The texts of the viewer's status box, word for word as the user reads them.

export const loadingText = "モデル読み込み中…";
export const webglFailedPrefix = "WebGL初期化に失敗しました: ";
export const notVrmText = "VRMの読み込みに失敗しました（VRMとして解釈できない）";

// The text of a thrown value: an Error's message, anything else as a string.
export function errorText(error: unknown): string {
  if (error instanceof Error) {
    return error.message;
  }
  return String(error);
}

export function checkResultLine(details: readonly string[]): string {
  return "チェック結果: " + details.join(" / ");
}

export function vrmFailedText(error: unknown, url: string, details?: readonly string[]): string {
  const head = "VRM読み込みに失敗しました: " + errorText(error) + "\nURL: " + url + "\n";
  return details ? head + checkResultLine(details) : head;
}

export function fbxFailedText(error: unknown, url: string): string {
  return "FBX読み込みに失敗しました: " + errorText(error) + "\nURL: " + url;
}

export function notFoundText(notes: readonly string[]): string {
  return (
    "モデルが見つかりません。次の場所に配置してください:\n" +
    "- hearth-kin/public/model.vrm\n" +
    "（または hearth-kin/public/ai.vrm / model.fbx / ai.fbx）\n\n" +
    checkResultLine(notes)
  );
}

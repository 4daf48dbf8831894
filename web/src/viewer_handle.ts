// The page's viewer handle: what the avatar viewer returned at start-up, or none when it could
// not start. Every caller skips its call when there is none.

export interface AvatarViewerHandle {
  setSpeaking(speaking: boolean): void;
  setMouth(level: number): void;
  setPhoneme(viseme: string): void;
  setEmotion(emotion: string): void;
  loadModel(url: string): Promise<void>;
  loadDefaultModel(): Promise<void>;
  setModelFlip(flipped: boolean): void;
  refreshRelaxPose(): void;
}

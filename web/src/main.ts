import "./style.css";

import { onPageReady, type PageParts } from "./page_shell";
import { createAvatarViewer } from "./viewer";

// The page areas that join the start-up; each adds its operations here as it lands.
const pageParts: PageParts = { createAvatarViewer };

document.addEventListener("DOMContentLoaded", () => void onPageReady(pageParts));

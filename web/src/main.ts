import "./style.css";

import { onPageReady, type PageParts } from "./page_shell";

// The page areas that join the start-up; each adds its operations here as it lands.
const pageParts: PageParts = {};

document.addEventListener("DOMContentLoaded", () => void onPageReady(pageParts));

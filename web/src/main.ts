import "./style.css";

import { onPageReady } from "./page_shell";

document.addEventListener("DOMContentLoaded", () => void onPageReady());

// Stand-in settings chunk.
import { mark } from "/assets/dialog-gjLMuJnO.js";
mark("settings");

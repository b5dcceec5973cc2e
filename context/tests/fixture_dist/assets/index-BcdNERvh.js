// Stand-in dashboard chunk.
import { mark } from "/assets/dialog-gjLMuJnO.js";
mark("dashboard");

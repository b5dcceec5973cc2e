// Stand-in entry script: shows which route the page started on and whether
// the shell's bridge is there, so the shell's tests can see both.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Zendra";
const status = document.createElement("p");
status.id = "shell-flag";
status.textContent = window.__ZENDRA__ ? "shell" : "browser";
const route = document.createElement("p");
route.id = "route";
route.textContent = window.location.pathname;
root.append(heading, status, route);
import("/assets/index-BcdNERvh.js");

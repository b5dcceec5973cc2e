// Stand-in shared chunk.
export function mark(name) {
  document.documentElement.dataset.loaded = name;
}

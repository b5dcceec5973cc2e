// Reloads the whole page (kept in one place so tests can stand in for it).
export function reloadPage(): void {
  window.location.reload()
}

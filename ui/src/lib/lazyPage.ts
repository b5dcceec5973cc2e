import { reloadPage } from './reload'

// Loads a page's code on first use. When the code cannot be fetched (a new
// build replaced the files, say) the page reloads itself once; the failure is
// remembered by its message for the window's life, so the same failure a
// second time reaches the route's error view instead of reloading for ever.
const STORAGE_KEY = 'zendra:chunk-reloads'

function reloadedFailures(): string[] {
  try {
    const raw = window.sessionStorage.getItem(STORAGE_KEY)
    const parsed: unknown = raw ? JSON.parse(raw) : []
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === 'string') : []
  } catch {
    return []
  }
}

export async function loadPage<T>(load: () => Promise<T>, reload: () => void = reloadPage): Promise<T> {
  try {
    return await load()
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error)
    const seen = reloadedFailures()
    if (seen.includes(message)) throw error
    try {
      window.sessionStorage.setItem(STORAGE_KEY, JSON.stringify([...seen, message]))
    } catch {
      throw error
    }
    reload()
    // The page is going away; never settle.
    return new Promise<T>(() => {})
  }
}

import '@testing-library/jest-dom/vitest'
import { cleanup } from '@testing-library/react'
import { afterEach, vi } from 'vitest'
import { resetRuntimeConfigForTest } from '@/lib/RuntimeConfig'
import { resetApiBaseUrlForTest } from '@/lib/ZendraConfig'

// jsdom lacks what Radix's popovers measure and scroll with.
class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= ResizeObserverStub as unknown as typeof ResizeObserver
Element.prototype.hasPointerCapture ??= () => false
Element.prototype.releasePointerCapture ??= () => {}
Element.prototype.scrollIntoView ??= () => {}
// jsdom lays nothing out, so every box measures 0 and the HL7 segment list,
// which draws only the rows in view of its scroll box, would draw none. Here
// a box shows the window's height; rows still measure 0, so every row is in
// view unless a test gives rows a height of their own.
Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => window.innerHeight })

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  delete window.__ZENDRA__
  resetRuntimeConfigForTest()
  resetApiBaseUrlForTest()
  window.sessionStorage.clear()
})

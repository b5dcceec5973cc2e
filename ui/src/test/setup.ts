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

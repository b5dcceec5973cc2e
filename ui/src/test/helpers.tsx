import type { ReactElement } from 'react'
import { render } from '@testing-library/react'
import { QueryClient, QueryClientProvider } from '@tanstack/react-query'
import { RouterProvider, createMemoryRouter } from 'react-router'
import { Toaster } from 'sonner'
import { vi } from 'vitest'

export type Handler = (url: string, init?: RequestInit) => Response | Promise<Response>

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

// Replaces fetch; every call is recorded with its URL and method.
export function stubFetch(handler: Handler) {
  const calls: Array<{ url: string; method: string }> = []
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
    calls.push({ url, method: init?.method ?? 'GET' })
    return handler(url, init)
  })
  vi.stubGlobal('fetch', fn)
  return calls
}

// Puts the desktop shell's bridge on the page; replies come from the table
// (a function may throw or reject to make the command fail).
export function installShell(replies: Record<string, (args: Record<string, unknown>) => unknown>) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    const reply = replies[command]
    if (!reply) throw `unknown command ${command}`
    return reply(args)
  })
  window.__ZENDRA__ = { invoke }
  return invoke
}

export function testQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: { queries: { retry: false, staleTime: 5000, refetchOnWindowFocus: false }, mutations: { retry: false } },
  })
}

// Renders one element as the page of route "/" (and a marker for the other
// routes, so navigation can be seen).
export function renderPage(element: ReactElement, { path = '/', client = testQueryClient() } = {}) {
  const router = createMemoryRouter(
    [
      { path, element },
      { path: '*', element: <div data-testid="elsewhere">elsewhere</div> },
    ],
    { initialEntries: [path] },
  )
  const result = render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
      <Toaster />
    </QueryClientProvider>,
  )
  return { ...result, router, client }
}

import { act, fireEvent, render, screen } from '@testing-library/react'
import { QueryClientProvider } from '@tanstack/react-query'
import { createMemoryRouter, type RouteObject } from 'react-router'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { loadPage } from '@/lib/lazyPage'
import { installShell, json, stubFetch, testQueryClient } from '@/test/helpers'
import { AppErrorScreen } from '@/components/AppErrorScreen'
import { ConnectionScreen } from '@/components/ConnectionScreen'
import { RouteErrorView } from '@/components/RouteErrorView'
import { routes } from './routes'
import { ZendraApp } from './ZendraApp'

let up = true
beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  up = true
  stubFetch((url) => {
    if (url.endsWith('/livez')) {
      if (!up) throw new TypeError('Failed to fetch')
      return json({ status: 'healthy' })
    }
    return new Response('', { status: 404 })
  })
})

function renderApp(pageRoutes: RouteObject[] = [{ path: '/', element: <div data-testid="page">the page</div> }], path = '/') {
  const router = createMemoryRouter(pageRoutes, { initialEntries: [path] })
  return render(
    <AppErrorScreen>
      <QueryClientProvider client={testQueryClient()}>
        <ZendraApp router={router} />
      </QueryClientProvider>
    </AppErrorScreen>,
  )
}

describe('root view inside the desktop shell', () => {
  beforeEach(() => {
    installShell({ get_runtime_config: () => ({}) })
  })

  it('shows the overlay over the page until 500 ms after the first good check, with no connection screen between', async () => {
    renderApp()
    expect(screen.getByTestId('startup-overlay')).toHaveTextContent('Starting Zendra')
    expect(screen.getByText('Initializing HL7 message broker...')).toBeInTheDocument()
    expect(screen.getByText('Please wait while Zendra initializes...')).toBeInTheDocument()
    expect(screen.getByTestId('page')).toBeInTheDocument()
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(screen.getByTestId('startup-overlay')).toBeInTheDocument()
    await act(() => vi.advanceTimersByTimeAsync(499))
    expect(screen.getByTestId('startup-overlay')).toBeInTheDocument()
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(screen.queryByTestId('startup-overlay')).toBeNull()
    expect(screen.queryByTestId('connection-screen')).toBeNull()
    expect(screen.getByTestId('page')).toBeInTheDocument()
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:7888/livez', expect.anything())
  })

  it('with the broker down, shows attempt 1 of 10 and a 2 s countdown once the overlay is gone', async () => {
    up = false
    renderApp()
    await act(() => vi.advanceTimersByTimeAsync(1500))
    expect(screen.queryByTestId('startup-overlay')).toBeNull()
    expect(screen.getByText('Connecting to Zendra')).toBeInTheDocument()
    expect(screen.getByText('Attempt 1 of 10')).toBeInTheDocument()
    expect(screen.getByText('Last error: Connection to Zendra service failed')).toBeInTheDocument()
    expect(screen.getByText('Retrying in 2 seconds...')).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Retrying...' })).toBeDisabled()
    await act(() => vi.advanceTimersByTimeAsync(500))
    expect(screen.getByText('Retrying in 1 second...')).toBeInTheDocument()
  })

  it('replaces the page at the first failure and builds it afresh when health returns', async () => {
    let mounts = 0
    function Page() {
      mounts++
      return <div data-testid="page">page</div>
    }
    renderApp([{ path: '/', Component: Page }])
    await act(() => vi.advanceTimersByTimeAsync(1500))
    const before = mounts
    up = false
    await act(() => vi.advanceTimersByTimeAsync(5000))
    expect(screen.queryByTestId('page')).toBeNull()
    expect(screen.getByTestId('connection-screen')).toBeInTheDocument()
    up = true
    await act(() => vi.advanceTimersByTimeAsync(2000))
    expect(screen.getByTestId('page')).toBeInTheDocument()
    expect(mounts).toBeGreaterThan(before)
  })
})

describe('root view in a browser', () => {
  it('shows the connection screen until the first check ends, then the page', async () => {
    renderApp()
    expect(screen.queryByTestId('startup-overlay')).toBeNull()
    expect(screen.getByText('Please wait while connection is established')).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Retry Now' })).toBeEnabled()
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(screen.getByTestId('page')).toBeInTheDocument()
    expect(fetch).toHaveBeenCalledWith('/livez', expect.anything())
  })

  it('shows "Not Found" for a path without a page', async () => {
    renderApp(routes, '/nowhere')
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(screen.getByText('Not Found')).toBeInTheDocument()
  })

  it('shows a failing page as the route error view, with the error behind a toggle', async () => {
    function Broken(): never {
      throw new Error('page blew up')
    }
    renderApp([{ path: '/', Component: Broken, errorElement: <RouteErrorView /> }])
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(screen.getByText('Something went wrong!')).toBeInTheDocument()
    expect(screen.queryByText('page blew up')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Show Error' }))
    expect(screen.getByText('page blew up')).toBeInTheDocument()
    fireEvent.click(screen.getByRole('button', { name: 'Hide Error' }))
    expect(screen.queryByText('page blew up')).toBeNull()
  })
})

describe('ConnectionScreen', () => {
  const base = { onRetry: () => {}, maxRetries: 10, nextRetryIn: 0, error: null as string | null }
  it.each([
    [{ retryCount: 0 }, ['Connecting to Zendra', 'Please wait while connection is established', 'Retry Now'], ['Attempt']],
    [{ retryCount: 3, nextRetryIn: 8, error: 'Connection failed (attempt 3 of 10)' }, ['Attempt 3 of 10', 'Retrying in 8 seconds...', 'Last error: Connection failed (attempt 3 of 10)', 'Retrying...'], ['Retry Now']],
    [{ retryCount: 10, error: 'Unable to connect to Zendra service after multiple attempts' }, ['Service Unavailable', 'Error details:', 'Please check that:', '• Zendra service is running', '• Network connection is stable', '• No firewall blocking connections', '• Service configuration is correct', 'Try Again'], ['Connecting to Zendra']],
  ])('%o shows its texts', (props, shown, hidden) => {
    render(<ConnectionScreen {...base} {...props} />)
    for (const text of shown) expect(screen.getAllByText(text).length).toBeGreaterThan(0)
    for (const text of hidden) expect(screen.queryByText(text, { exact: false })).toBeNull()
  })

  it('calls retry() from "Try Again" after giving up', () => {
    const onRetry = vi.fn()
    render(<ConnectionScreen {...base} onRetry={onRetry} retryCount={10} />)
    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }))
    expect(onRetry).toHaveBeenCalledTimes(1)
  })
})

describe('AppErrorScreen', () => {
  it('catches a failing frame, shows its message and renders again on "Try Again"', () => {
    let fail = true
    function Frame() {
      if (fail) throw new Error('frame broke')
      return <div>frame ok</div>
    }
    render(
      <AppErrorScreen>
        <Frame />
      </AppErrorScreen>,
    )
    expect(screen.getByText('Application Error')).toBeInTheDocument()
    expect(screen.getByText('Something went wrong and the application crashed. This is usually temporary.')).toBeInTheDocument()
    expect(screen.getByText('frame broke')).toBeInTheDocument()
    expect(console.error).toHaveBeenCalledWith('Error caught by boundary:', expect.any(Error), expect.anything())
    fail = false
    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }))
    expect(screen.getByText('frame ok')).toBeInTheDocument()
  })
})

describe('loading a page', () => {
  it('reloads once for a failure and passes the same failure on the second time', async () => {
    const reload = vi.fn()
    const failing = () => Promise.reject(new Error('Failed to fetch dynamically imported module'))
    void loadPage(failing, reload)
    await vi.advanceTimersByTimeAsync(0)
    expect(reload).toHaveBeenCalledTimes(1)
    await expect(loadPage(failing, reload)).rejects.toThrow('Failed to fetch dynamically imported module')
    expect(reload).toHaveBeenCalledTimes(1)
  })
})

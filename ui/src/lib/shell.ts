// The desktop shell's command bridge. The shell defines window.__ZENDRA__
// before any script of the page runs; its presence is how the page knows it
// runs inside the desktop window. Outside the shell there are no commands.

export interface ZendraBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
}

declare global {
  interface Window {
    __ZENDRA__?: ZendraBridge
  }
}

export function isShell(): boolean {
  return typeof window !== 'undefined' && window.__ZENDRA__ !== undefined && window.__ZENDRA__ !== null
}

// Invokes a named command. The promise is rejected with the command's error
// text (a plain string) when the command fails.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window !== 'undefined' ? window.__ZENDRA__ : undefined
  if (!bridge) return Promise.reject('Commands are only available inside the Zendra desktop application')
  return bridge.invoke(command, args) as Promise<T>
}

// The text of a failure as the user should read it: the command's own error
// text, or the message of an error object.
export function errorText(error: unknown, fallback = 'Unknown error'): string {
  if (typeof error === 'string') return error || fallback
  if (error instanceof Error) return error.message || fallback
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string')
    return error.message || fallback
  return fallback
}

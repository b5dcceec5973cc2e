// Requests to the broker API at the resolved base address. The UI sends no
// headers, credentials or body of its own.

export interface MessageSource {
  source_type?: string
  details?: string
}
export interface QueuedMessage {
  id: string
  content: string
  state: string
  attempts: number
  max_attempts: number
  next_retry?: string | null
  priority?: string
  source?: MessageSource
  created_at: string
  updated_at: string
  last_error?: string | null
}
export interface ListResponse {
  messages?: QueuedMessage[]
  total?: number
}
export interface QueueStats {
  pending?: number
  processing?: number
  retrying?: number
  completed?: number
  failed?: number
  cancelled?: number
}

export async function getJson<T>(url: string): Promise<T> {
  const response = await fetch(url)
  if (!response.ok) throw new Error(`HTTP error! status: ${response.status}`)
  return (await response.json()) as T
}

export function failureText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'string' && error) return error
  return fallback
}

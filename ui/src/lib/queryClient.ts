import { QueryClient } from '@tanstack/react-query'

// Shared query layer: data is fresh for 5 s, focus does not refetch, a failed
// query is retried three times 1 s, 2 s and 4 s apart, actions never.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 5000,
        refetchOnWindowFocus: false,
        retry: 3,
        retryDelay: (attempt) => Math.min(1000 * 2 ** attempt, 30000),
      },
      mutations: { retry: false },
    },
  })
}

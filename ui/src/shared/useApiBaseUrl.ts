import { useEffect, useState } from 'react'
import { getApiBaseUrl, peekApiBaseUrl } from '@/lib/ZendraConfig'

// The broker API's base address, or null until it is known. The empty text
// is a known address: requests then go to the page's own origin.
export function useApiBaseUrl(): string | null {
  const [base, setBase] = useState<string | null>(() => peekApiBaseUrl())
  useEffect(() => {
    if (base !== null) return
    let live = true
    void getApiBaseUrl().then((url) => {
      if (live) setBase(url)
    })
    return () => {
      live = false
    }
  }, [base])
  return base
}

import { useState } from 'react'
import { useRouteError } from 'react-router'
import { Button } from './ui/button'
import { errorText } from '@/lib/shell'

// Stands in for a page that failed while rendering or loading.
export function RouteErrorView() {
  const error = useRouteError()
  const [shown, setShown] = useState(false)
  return (
    <div className="p-6">
      <div className="flex items-center gap-3">
        <strong>Something went wrong!</strong>
        <Button size="sm" variant="outline" onClick={() => setShown((s) => !s)}>
          {shown ? 'Hide Error' : 'Show Error'}
        </Button>
      </div>
      {shown && <pre className="mt-3 font-mono text-sm whitespace-pre-wrap text-red-600">{errorText(error, String(error))}</pre>}
    </div>
  )
}

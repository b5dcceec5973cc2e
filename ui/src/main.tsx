import { createRoot } from 'react-dom/client'
import { QueryClientProvider } from '@tanstack/react-query'
import { AppErrorScreen } from './components/AppErrorScreen'
import { ZendraApp } from './app/ZendraApp'
import { createQueryClient } from './lib/queryClient'
import './index.css'

const queryClient = createQueryClient()

createRoot(document.getElementById('root')!).render(
  <AppErrorScreen>
    <QueryClientProvider client={queryClient}>
      <ZendraApp />
    </QueryClientProvider>
  </AppErrorScreen>,
)

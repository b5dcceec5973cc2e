import type { RouteObject } from 'react-router'
import { RouteErrorView } from '@/components/RouteErrorView'
import { loadPage } from '@/lib/lazyPage'

export const routes: RouteObject[] = [
  {
    path: '/',
    errorElement: <RouteErrorView />,
    lazy: async () => {
      const { DashboardPage } = await loadPage(() => import('@/pages/dashboard'))
      return { Component: DashboardPage }
    },
  },
  {
    path: '/settings',
    errorElement: <RouteErrorView />,
    lazy: async () => {
      const { SettingsPage } = await loadPage(() => import('@/pages/settings'))
      return { Component: SettingsPage }
    },
  },
  { path: '*', element: <>Not Found</> },
]

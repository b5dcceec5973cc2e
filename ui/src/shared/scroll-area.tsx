import { createContext, useContext, useRef, type ComponentProps, type RefObject } from 'react'
import * as ScrollAreaPrimitive from '@radix-ui/react-scroll-area'
import { cn } from '@/lib/utils'

// The element that scrolls, for content that draws only what is in view (the
// HL7 segment list); null outside a scroll area.
const ScrollViewportContext = createContext<RefObject<HTMLDivElement | null> | null>(null)

export function useScrollViewport() {
  return useContext(ScrollViewportContext)
}

export function ScrollArea({ className, children, ...props }: ComponentProps<typeof ScrollAreaPrimitive.Root>) {
  const viewport = useRef<HTMLDivElement>(null)
  return (
    <ScrollAreaPrimitive.Root className={cn('relative overflow-hidden', className)} {...props}>
      <ScrollAreaPrimitive.Viewport ref={viewport} className="size-full max-h-[inherit] rounded-[inherit] [&>div]:!block">
        <ScrollViewportContext value={viewport}>{children}</ScrollViewportContext>
      </ScrollAreaPrimitive.Viewport>
      <ScrollAreaPrimitive.Scrollbar orientation="vertical" className="flex h-full w-2.5 touch-none border-l border-l-transparent p-px select-none">
        <ScrollAreaPrimitive.Thumb className="relative flex-1 rounded-full bg-gray-300" />
      </ScrollAreaPrimitive.Scrollbar>
      <ScrollAreaPrimitive.Corner />
    </ScrollAreaPrimitive.Root>
  )
}

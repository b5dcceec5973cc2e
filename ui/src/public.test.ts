import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

// The files of public/ go into the built folder unchanged.
const file = (name: string) => readFileSync(resolve(__dirname, '../public', name))

// Width, height, bit depth and colour type of a PNG (8 and 6 are 8-bit RGBA).
function pngHeader(png: Buffer) {
  expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), depth: png[24], colourType: png[25] }
}

describe('public files', () => {
  it('config.json names an empty API address, over three lines with two-space indentation', () => {
    const text = file('config.json').toString('utf8').replace(/\r?\n$/, '')
    expect(text.split(/\r?\n/)).toEqual(['{', '  "zendra_api_url": ""', '}'])
  })

  it.each([
    ['favicon-32x32.png', 32],
    ['favicon-512x512.png', 512],
  ])('%s is an RGBA PNG of %i pixels', (name, size) => {
    expect(pngHeader(file(name))).toEqual({ width: size, height: size, depth: 8, colourType: 6 })
  })

  it('favicon.ico holds RGBA PNG images of 16, 24, 32, 48, 64 and 256 pixels', () => {
    const ico = file('favicon.ico')
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1])
    const images = Array.from({ length: ico.readUInt16LE(4) }, (_, i) => {
      const entry = 6 + 16 * i
      const size = ico.readUInt32LE(entry + 8)
      const offset = ico.readUInt32LE(entry + 12)
      expect(offset + size).toBeLessThanOrEqual(ico.length)
      const header = pngHeader(ico.subarray(offset, offset + size))
      // The directory's own width byte says 0 for 256.
      expect(ico[entry] || 256).toBe(header.width)
      return header
    })
    expect(images).toEqual([16, 24, 32, 48, 64, 256].map((s) => ({ width: s, height: s, depth: 8, colourType: 6 })))
  })
})

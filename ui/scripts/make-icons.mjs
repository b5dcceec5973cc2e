// Draws the application icon (a rounded square with a teal-to-blue gradient
// and four white bars, two of them carrying round slider knobs) and writes
// the page icons into public/: favicon-32x32.png, favicon-512x512.png and
// favicon.ico (PNG images of 16, 24, 32, 48, 64 and 256 pixels).
//
// Run by hand after changing the drawing: node scripts/make-icons.mjs
// The output is deterministic, so the committed files only change with it.
import { deflateSync } from 'node:zlib'
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const outDir = fileURLToPath(new URL('../public/', import.meta.url))

const teal = [20, 184, 166]
const blue = [37, 99, 235]

// Signed distance to a rounded rectangle centred at (cx, cy).
function roundedRect(x, y, cx, cy, halfW, halfH, r) {
  const qx = Math.abs(x - cx) - (halfW - r)
  const qy = Math.abs(y - cy) - (halfH - r)
  const ox = Math.max(qx, 0)
  const oy = Math.max(qy, 0)
  return Math.hypot(ox, oy) + Math.min(Math.max(qx, qy), 0) - r
}

// Colour of one point in unit coordinates, as [r, g, b, a] with a in 0..1.
function sample(x, y) {
  if (roundedRect(x, y, 0.5, 0.5, 0.47, 0.47, 0.2) > 0) return [0, 0, 0, 0]
  const t = Math.min(1, Math.max(0, (x + y) / 2))
  let c = teal.map((v, i) => v + (blue[i] - v) * t)
  const bars = [0.29, 0.43, 0.57, 0.71]
  const knobs = { 1: 0.62, 3: 0.38 }
  bars.forEach((by, i) => {
    if (roundedRect(x, y, 0.5, by, 0.25, 0.028, 0.028) <= 0) c = [255, 255, 255]
    const kx = knobs[i]
    if (kx !== undefined) {
      const d = Math.hypot(x - kx, y - by)
      if (d <= 0.075) c = [255, 255, 255]
      if (d <= 0.038) c = teal.map((v, j) => v + (blue[j] - v) * t)
    }
  })
  return [...c, 1]
}

function render(size) {
  const ss = 4
  const px = Buffer.alloc(size * size * 4)
  for (let py = 0; py < size; py++) {
    for (let pxx = 0; pxx < size; pxx++) {
      let r = 0, g = 0, b = 0, a = 0
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const [cr, cg, cb, ca] = sample((pxx + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
          r += cr * ca; g += cg * ca; b += cb * ca; a += ca
        }
      }
      const o = (py * size + pxx) * 4
      const n = ss * ss
      // Straight alpha: colour averaged over the covered samples only.
      px[o] = a ? Math.round(r / a) : 0
      px[o + 1] = a ? Math.round(g / a) : 0
      px[o + 2] = a ? Math.round(b / a) : 0
      px[o + 3] = Math.round((a / n) * 255)
    }
  }
  return px
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}
function png(size) {
  const pixels = render(size)
  const raw = Buffer.alloc(size * (size * 4 + 1))
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0
    pixels.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4)
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 6 // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
function ico(sizes) {
  const images = sizes.map(png)
  const header = Buffer.alloc(6)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(images.length, 4)
  let offset = 6 + 16 * images.length
  const entries = images.map((img, i) => {
    const e = Buffer.alloc(16)
    e[0] = sizes[i] >= 256 ? 0 : sizes[i]
    e[1] = sizes[i] >= 256 ? 0 : sizes[i]
    e.writeUInt16LE(1, 4) // colour planes
    e.writeUInt16LE(32, 6) // bits per pixel
    e.writeUInt32LE(img.length, 8)
    e.writeUInt32LE(offset, 12)
    offset += img.length
    return e
  })
  return Buffer.concat([header, ...entries, ...images])
}

writeFileSync(outDir + 'favicon-32x32.png', png(32))
writeFileSync(outDir + 'favicon-512x512.png', png(512))
writeFileSync(outDir + 'favicon.ico', ico([16, 24, 32, 48, 64, 256]))

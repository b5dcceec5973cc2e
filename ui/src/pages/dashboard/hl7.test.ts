import { describe, expect, it } from 'vitest'
import { FIELDS_PER_GROUP, LONG_FIELD, ListLayout, SegmentDetail, parseSegments } from './hl7'

// What the viewer shows, said the short way: one segment per non-blank line,
// its name before the first "|", its fields between the following ones.
function reference(content: string) {
  return content
    .split(/\r\n|\r|\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const parts = line.split('|')
      return { name: parts[0], fields: parts.slice(1), raw: line }
    })
}

const long = (n: number) => 'x'.repeat(n)

describe('parseSegments', () => {
  // Lines of under 256 characters are read one way, longer ones another.
  it.each([
    ['CR', 'MSH|^~\\&|A\rPID|1\rPV1|1'],
    ['LF and CR LF, blank lines dropped', 'MSH|^~\\&|A\r\n\r\nPID|1\r\n   \r\n\tPV1|1\n'],
    ['lines of white space only, of every kind', 'MSH|a\r\u00a0\u2003\ufeff\u3000\r\t \u000b\f\nPID|1'],
    ['a name without a separator', 'MSH|a\rZZZ\rNTE|'],
    ['long lines, their first separator late', `MSH|${long(600)}|b\r${long(300)}|c\r${long(400)}\r ${long(300)}`],
    ['long lines of white space', `MSH|a\r${' '.repeat(300)}\r${' '.repeat(300)}x|y`],
    ['long lines without a separator among short ones', [long(300), 'A|1', long(500), 'B||', long(257)].join('\n')],
    ['separators side by side', `MSH|${'|'.repeat(1000)}\rPID|${'a|'.repeat(300)}`],
    ['nothing but line ends', '\r\n\r\n\n'],
  ])('finds what the plain reading finds: %s', (_, content) => {
    const segments = parseSegments(content)
    const expected = reference(content)
    expect(segments.count).toBe(expected.length)
    expected.forEach((e, i) => {
      expect(segments.name(i)).toBe(e.name)
      expect(segments.rawContent(i)).toBe(e.raw)
      expect(segments.fieldCount(i)).toBe(e.fields.length)
      const fields = segments.fields(i)
      expect(fields.length).toBe(e.fields.length)
      expect(Array.from({ length: fields.length }, (_, j) => fields.at(j))).toEqual(e.fields)
    })
  })
})

// Every row of an open segment's detail, read back: the raw line from its
// chunks, and each field with its number from the groups and chunks.
function readBack(detail: SegmentDetail) {
  let raw = ''
  const fields: Array<{ number: number; text: string }> = []
  const chunks: string[] = []
  for (let q = 0; q < detail.count; q++) {
    const item = detail.item(q)
    if (item.kind === 'raw') {
      chunks.push(detail.rawText(item.chunk))
      raw += chunks.at(-1)
    } else if (item.kind === 'group') {
      const first = detail.fields.groupFirst(item.group)
      detail.fields.groupFields(item.group).forEach((text, j) => fields.push({ number: first + j + 1, text }))
    } else if (item.kind === 'long') {
      const text = detail.longText(item.group, item.chunk)
      chunks.push(text)
      if (item.chunk === 0) fields.push({ number: detail.fields.groupFirst(item.group) + 1, text })
      else fields[fields.length - 1].text += text
    }
  }
  return { raw, fields, chunks }
}

// A lone half of a surrogate pair: a chunk cut in the middle of a character.
const brokenPair = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/

describe('SegmentDetail', () => {
  it.each([
    ['separators only', `MSH|^~\\&|${'|'.repeat(5000)}`],
    ['one long field of repetitions', `MSH|^~\\&|A${'~'.repeat(9000)}`],
    ['one long field of components', `MSH|^~\\&|A${'^'.repeat(9000)}`],
    ['one long field of subcomponents', `MSH|^~\\&|A${'&'.repeat(9000)}`],
    ['long and short fields mixed', `OBX|1|${long(LONG_FIELD + 1)}||${long(LONG_FIELD)}|b|${long(3 * LONG_FIELD)}|${'c|'.repeat(40)}`],
    ['characters outside the basic plane', `NTE|1|${'😀'.repeat(3000)}|${'a😀'.repeat(2000)}`],
    ['no fields', 'ZZZ'],
    ['one empty field', 'NTE|'],
  ])('draws the whole line and every field once, in order: %s', (_, line) => {
    const fields = parseSegments(line).fields(0)
    for (const chunk of [64, 1000, 4000]) {
      const detail = new SegmentDetail(fields, chunk)
      const back = readBack(detail)
      expect(back.raw).toBe(line)
      expect(back.fields).toEqual(line.split('|').slice(1).map((text, j) => ({ number: j + 1, text })))
      for (const text of back.chunks) {
        expect(text.length).toBeLessThanOrEqual(chunk + 1)
        expect(text).not.toMatch(brokenPair)
      }
    }
  })

  it('draws a header of separators in groups of a few fields', () => {
    const detail = new SegmentDetail(parseSegments(`MSH|${'|'.repeat(199_999)}`).fields(0), 3840)
    // 200,000 fields in rows of 16, below "Raw:" and "Fields:".
    expect(detail.fieldRows).toBe(200_000 / FIELDS_PER_GROUP)
    expect(detail.count).toBe(detail.rawChunks + 1 + detail.fieldRows)
    expect(detail.item(detail.count - 1)).toEqual({ kind: 'group', group: 200_000 / FIELDS_PER_GROUP - 1 })
  })
})

describe('ListLayout', () => {
  const content = ['MSH|^~\\&|A|B', `OBX|1|${long(5000)}|c`, 'PID|1', 'NTE|1|x', 'NTE|2|y'].join('\r')
  const segments = parseSegments(content)
  const detailOf = (s: number) => new SegmentDetail(segments.fields(s), 64)
  const layoutWith = (open: number[]) => new ListLayout(segments, open.map((segment) => ({ segment, detail: detailOf(segment), keyBase: segment * 1000 })))

  it('finds each row of the open segments between the headings, with a key of its own', () => {
    const layout = layoutWith([3, 1])
    const [one, three] = [detailOf(1), detailOf(3)]
    expect(layout.count).toBe(5 + one.count + three.count)
    const seen = Array.from({ length: layout.count }, (_, i) => layout.locate(i))
    const headings = seen.flatMap((row, i) => (row.local === 0 ? [i] : []))
    expect(headings).toEqual([0, 1, 2 + one.count, 3 + one.count, 4 + one.count + three.count])
    headings.forEach((row, s) => expect(layout.headerIndex(s)).toBe(row))
    expect(seen.filter((row) => row.segment === 1).map((row) => row.local)).toEqual(Array.from({ length: one.count + 1 }, (_, k) => k))
    expect(new Set(seen.map((_, i) => layout.key(i))).size).toBe(layout.count)
    // The last row of a segment: its heading while closed, its detail's last
    // row while open.
    expect(seen.map((_, i) => layout.isLastOfSegment(i)).filter(Boolean)).toHaveLength(5)
    expect(layout.isLastOfSegment(1 + one.count)).toBe(true)
  })

  // Measured heights are kept by key: a segment opened above others must not
  // hand their rows' heights to different rows.
  it('keeps the keys of other rows when a segment opens', () => {
    const keys = (layout: ListLayout) => {
      const bySegment = new Map<string, number>()
      for (let i = 0; i < layout.count; i++) {
        const { segment, local } = layout.locate(i)
        bySegment.set(`${segment}.${local}`, layout.key(i))
      }
      return bySegment
    }
    const before = keys(layoutWith([3]))
    const after = keys(layoutWith([3, 1]))
    for (const [row, key] of before) expect(after.get(row)).toBe(key)
  })
})

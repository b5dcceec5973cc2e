// The HL7 text of a message as the details dialog draws it: its segments, the
// fields of a segment and the rows of the virtualized list they make.
//
// The dialog must show a message of any size that the broker stored, in about
// the time of a small one, and a stored message can be a single line of 64 MiB
// made of separators. So nothing here costs more than a few bytes per byte of
// the text, and nothing is built per field or per line that is not drawn:
// segments are found by one scan into typed arrays, the fields of a segment
// only when it is opened (in groups of a few fields), and a long text (the raw
// line, or one long field) is cut into chunks of whole visual lines.

const PIPE = 124
const CR = 13
const LF = 10

// What String.prototype.trim removes: the lines made only of these are dropped.
function isTrimmedSpace(c: number): boolean {
  if (c === 32 || (c >= 9 && c <= 13)) return true
  if (c < 0xa0) return false
  return (
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  )
}

// Counts the "|" in text[from, to). One search per separator is quick where
// they are sparse; a line of separators side by side is counted by a plain
// loop, which costs a few nanoseconds a character instead of a call each.
function countPipes(text: string, from: number, to: number): number {
  let n = 0
  let i = text.indexOf('|', from)
  while (i !== -1 && i < to) {
    n++
    if (text.charCodeAt(i + 1) === PIPE) {
      for (i++; i < to; i++) if (text.charCodeAt(i) === PIPE) n++
      return n
    }
    i = text.indexOf('|', i + 1)
  }
  return n
}

class IntList {
  data: Int32Array
  length = 0
  constructor(capacity: number) {
    this.data = new Int32Array(Math.max(16, capacity))
  }
  push(v: number) {
    if (this.length === this.data.length) {
      const next = new Int32Array(this.data.length * 2)
      next.set(this.data)
      this.data = next
    }
    this.data[this.length++] = v
  }
  done(): Int32Array {
    return this.data.slice(0, this.length)
  }
}

// The segments of a message: one per line, a line ending at CR, LF or CR LF;
// lines that are empty or hold only white space are dropped. A segment's
// `name` is the text before its first "|", its `fields` the texts between the
// following "|" (so an MSH segment's first field is its encoding characters),
// its `rawContent` the whole line.
export class Hl7Segments {
  readonly count: number
  private readonly starts: Int32Array
  private readonly ends: Int32Array
  // The position of the first "|" of each line, or its end when it has none.
  private readonly nameEnds: Int32Array
  private readonly fieldCounts: Int32Array

  constructor(readonly content: string) {
    const starts = new IntList(64)
    const ends = new IntList(64)
    const nameEnds = new IntList(64)
    const counts = new IntList(64)
    const n = content.length
    // Where the next CR and LF lie, once a long line has asked: each search
    // starts where the last one ended, so that a text of long lines that all
    // end in LF is not searched to its end for a CR once for every line.
    let nextCr = -2
    let nextLf = -2
    let nextPipe = -2
    for (let start = 0; start < n; ) {
      // A short line is read character by character, which is quicker than
      // a search for its end and one for each separator.
      let end = start
      let nameEnd = -1
      let pipes = 0
      let blank = true
      const limit = Math.min(n, start + 256)
      for (; end < limit; end++) {
        const c = content.charCodeAt(end)
        if (c === CR || c === LF) break
        if (c === PIPE) {
          if (pipes++ === 0) nameEnd = end
          blank = false
        } else if (blank && !isTrimmedSpace(c)) blank = false
      }
      if (end === limit && end < n) {
        const read = end
        if (nextCr !== -1 && nextCr < read) nextCr = content.indexOf('\r', read)
        if (nextLf !== -1 && nextLf < read) nextLf = content.indexOf('\n', read)
        end = nextCr === -1 ? (nextLf === -1 ? n : nextLf) : nextLf === -1 ? nextCr : Math.min(nextCr, nextLf)
        if (nameEnd === -1) {
          if (nextPipe !== -1 && nextPipe < read) nextPipe = content.indexOf('|', read)
          if (nextPipe !== -1 && nextPipe < end) nameEnd = nextPipe
        }
        if (nameEnd !== -1) pipes = countPipes(content, nameEnd, end)
        for (let i = read; blank && i < end; i++) if (!isTrimmedSpace(content.charCodeAt(i))) blank = false
      }
      if (!blank) {
        starts.push(start)
        ends.push(end)
        nameEnds.push(nameEnd === -1 ? end : nameEnd)
        counts.push(pipes)
      }
      start = end + 1
    }
    this.count = starts.length
    this.starts = starts.done()
    this.ends = ends.done()
    this.nameEnds = nameEnds.done()
    this.fieldCounts = counts.done()
  }

  name(i: number): string {
    return this.content.slice(this.starts[i], this.nameEnds[i])
  }

  rawContent(i: number): string {
    return this.content.slice(this.starts[i], this.ends[i])
  }

  fieldCount(i: number): number {
    return this.fieldCounts[i]
  }

  fields(i: number): Hl7Fields {
    return new Hl7Fields(this.rawContent(i), this.nameEnds[i] - this.starts[i], this.fieldCounts[i])
  }
}

export function parseSegments(content: string): Hl7Segments {
  return new Hl7Segments(content)
}

// A field longer than this is drawn in chunks of its own; shorter ones are
// drawn in groups of at most FIELDS_PER_GROUP fields and GROUP_CHARS
// characters, each group one row of the list.
export const LONG_FIELD = 2048
export const FIELDS_PER_GROUP = 16
export const GROUP_CHARS = 2048

// The fields of one segment, in groups. Group g holds the fields
// first[g] .. first[g + 1] - 1, whose text (with the "|" between them) starts
// at start[g] in the line; the last entry of each array is a sentinel.
export class Hl7Fields {
  readonly groups: number
  private readonly first: Int32Array
  private readonly start: Int32Array
  // The groups that hold one long field, in order.
  readonly longGroups: Int32Array

  constructor(
    readonly line: string,
    nameEnd: number,
    readonly length: number,
  ) {
    const first = new IntList(Math.ceil(length / FIELDS_PER_GROUP) + 2)
    const start = new IntList(Math.ceil(length / FIELDS_PER_GROUP) + 2)
    const long = new IntList(16)
    // Where separators lie side by side, one call per separator costs more
    // than looking at each character.
    const dense = length * 8 > line.length
    let inGroup = 0
    let groupStart = 0
    let fieldStart = nameEnd + 1
    for (let j = 0; j < length; j++) {
      let fieldEnd: number
      if (j === length - 1) fieldEnd = line.length
      else if (dense) {
        fieldEnd = fieldStart
        while (line.charCodeAt(fieldEnd) !== PIPE) fieldEnd++
      } else fieldEnd = line.indexOf('|', fieldStart)
      if (fieldEnd - fieldStart > LONG_FIELD) {
        long.push(first.length)
        first.push(j)
        start.push(fieldStart)
        inGroup = 0
      } else {
        if (inGroup === 0 || inGroup === FIELDS_PER_GROUP || fieldEnd - groupStart > GROUP_CHARS) {
          first.push(j)
          start.push(fieldStart)
          groupStart = fieldStart
          inGroup = 0
        }
        inGroup++
      }
      fieldStart = fieldEnd + 1
    }
    this.groups = first.length
    first.push(length)
    start.push(line.length + 1)
    this.first = first.done()
    this.start = start.done()
    this.longGroups = long.done()
  }

  groupFirst(g: number): number {
    return this.first[g]
  }

  groupSize(g: number): number {
    return this.first[g + 1] - this.first[g]
  }

  // Where the group's text lies in the line: [from, to).
  groupFrom(g: number): number {
    return this.start[g]
  }

  groupTo(g: number): number {
    return this.start[g + 1] - 1
  }

  groupFields(g: number): string[] {
    return this.line.slice(this.groupFrom(g), this.groupTo(g)).split('|')
  }

  // The group that holds field j.
  groupOf(j: number): number {
    let lo = 0
    let hi = this.groups - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (this.first[mid] <= j) lo = mid
      else hi = mid - 1
    }
    return lo
  }

  at(j: number): string {
    const g = this.groupOf(j)
    return this.groupFields(g)[j - this.first[g]]
  }
}

// A text cut at `at`, moved on by one where that would part a surrogate pair,
// so that every chunk holds whole characters.
function cutAt(text: string, at: number, to: number): number {
  if (at >= to) return to
  const c = text.charCodeAt(at - 1)
  return c >= 0xd800 && c <= 0xdbff ? at + 1 : at
}

// The number of visual lines a text of n characters takes at `perLine`
// characters a line.
export function visualLines(n: number, perLine: number): number {
  return Math.max(1, Math.ceil(n / perLine))
}

// The index of the last of the ascending `values` that is at most `x`; -1
// when none is.
function lastAtOrBefore(values: ArrayLike<number>, x: number): number {
  let lo = 0
  let hi = values.length - 1
  let found = -1
  while (lo <= hi) {
    const mid = (lo + hi) >> 1
    if (values[mid] <= x) {
      found = mid
      lo = mid + 1
    } else hi = mid - 1
  }
  return found
}

export type DetailItem =
  | { kind: 'raw'; chunk: number }
  | { kind: 'label' }
  | { kind: 'group'; group: number }
  | { kind: 'long'; group: number; chunk: number }

// The rows of an open segment below its heading: the raw line in chunks (the
// first under "Raw:"), the "Fields:" label, then each short group as one row
// and each long field as chunks. A chunk holds `chunk` characters: whole
// visual lines of the monospace block, so that chunks join without a break.
export class SegmentDetail {
  readonly rawChunks: number
  readonly fieldRows: number
  readonly count: number
  // The first field row of each long group, and its number of chunks.
  private readonly longRow: Int32Array
  private readonly longChunks: Int32Array

  constructor(
    readonly fields: Hl7Fields,
    readonly chunk: number,
  ) {
    this.rawChunks = visualLines(fields.line.length, chunk)
    const long = fields.longGroups
    this.longRow = new Int32Array(long.length)
    this.longChunks = new Int32Array(long.length)
    let extra = 0
    for (let l = 0; l < long.length; l++) {
      const g = long[l]
      this.longRow[l] = g + extra
      this.longChunks[l] = this.chunksOfLong(g)
      extra += this.longChunks[l] - 1
    }
    this.fieldRows = fields.groups + extra
    this.count = this.rawChunks + 1 + this.fieldRows
  }

  get line(): string {
    return this.fields.line
  }

  // "{i}: " before the first chunk of a long field.
  private prefixOf(g: number): number {
    return String(this.fields.groupFirst(g) + 1).length + 2
  }

  private firstChunkOf(g: number): number {
    return Math.max(1, this.chunk - this.prefixOf(g))
  }

  private chunksOfLong(g: number): number {
    const n = this.fields.groupTo(g) - this.fields.groupFrom(g)
    const first = this.firstChunkOf(g)
    return n <= first ? 1 : 1 + Math.ceil((n - first) / this.chunk)
  }

  // Field row `row` as its group and, for a long field, its chunk (-1 for a
  // group of short fields); kept in members so that a height estimate builds
  // nothing.
  private rowGroup = 0
  private rowChunk = -1

  private findRow(row: number) {
    // The last long group that starts at or before this row.
    const l = lastAtOrBefore(this.longRow, row)
    this.rowChunk = -1
    if (l === -1) {
      this.rowGroup = row
      return
    }
    const g = this.fields.longGroups[l]
    const inside = row - this.longRow[l]
    if (inside < this.longChunks[l]) {
      this.rowGroup = g
      this.rowChunk = inside
    } else this.rowGroup = g + 1 + (inside - this.longChunks[l])
  }

  item(q: number): DetailItem {
    if (q < this.rawChunks) return { kind: 'raw', chunk: q }
    if (q === this.rawChunks) return { kind: 'label' }
    this.findRow(q - this.rawChunks - 1)
    return this.rowChunk === -1 ? { kind: 'group', group: this.rowGroup } : { kind: 'long', group: this.rowGroup, chunk: this.rowChunk }
  }

  rawText(c: number): string {
    const line = this.line
    const to = line.length
    return line.slice(cutAt(line, c * this.chunk, to), cutAt(line, (c + 1) * this.chunk, to))
  }

  longText(g: number, c: number): string {
    const line = this.line
    const from = this.fields.groupFrom(g)
    const to = this.fields.groupTo(g)
    const first = this.firstChunkOf(g)
    const at = (k: number) => (k === 0 ? from : cutAt(line, from + first + (k - 1) * this.chunk, to))
    return line.slice(at(c), at(c + 1))
  }

  // The height of a row not drawn yet, in pixels, for lines of `lineHeight`
  // pixels and `perLine` characters; drawn rows are measured. Asked for every
  // row not drawn each time a drawn one is measured, so it builds nothing.
  estimate(q: number, perLine: number, lineHeight: number): number {
    if (q < this.rawChunks) {
      const n = Math.min(this.chunk, this.line.length - q * this.chunk)
      return visualLines(n, perLine) * lineHeight + (q === 0 ? lineHeight + 8 : 0)
    }
    if (q === this.rawChunks) return lineHeight + 8
    this.findRow(q - this.rawChunks - 1)
    const g = this.rowGroup
    if (this.rowChunk !== -1) {
      const c = this.rowChunk
      const n = this.longText(g, c).length + (c === 0 ? this.prefixOf(g) : 0)
      return visualLines(n, perLine) * lineHeight
    }
    const fields = this.fields.groupSize(g)
    const chars = this.fields.groupTo(g) - this.fields.groupFrom(g)
    return Math.max(fields, Math.ceil((chars + fields * 8) / perLine)) * lineHeight
  }
}

// The rows of the whole list: each segment's heading, followed by the rows of
// its detail while it is open. Row keys stay with their row when segments
// above open or close, so that measured heights are not handed to other rows:
// a heading's key is 2 × its segment, a detail row's an odd number from a
// range given to that detail when it was built.
export class ListLayout {
  readonly count: number
  // The open segments in order, the row of each one's heading, its detail.
  private readonly open: number[]
  private readonly headerRow: number[]
  private readonly details: SegmentDetail[]
  private readonly keyBases: number[]

  constructor(
    readonly segments: Hl7Segments,
    open: Array<{ segment: number; detail: SegmentDetail; keyBase: number }>,
  ) {
    const sorted = [...open].sort((a, b) => a.segment - b.segment)
    this.open = sorted.map((o) => o.segment)
    this.details = sorted.map((o) => o.detail)
    this.keyBases = sorted.map((o) => o.keyBase)
    this.headerRow = []
    let extra = 0
    for (const o of sorted) {
      this.headerRow.push(o.segment + extra)
      extra += o.detail.count
    }
    this.count = segments.count + extra
  }

  // The open segment whose rows start last at or before row i, by its place
  // among the open ones; -1 when none does.
  private openBefore(i: number): number {
    return lastAtOrBefore(this.headerRow, i)
  }

  // Row i as its segment and its place in that segment's rows: 0 is the
  // heading, q + 1 the detail's row q. Kept in two members rather than an
  // object: the virtualizer asks for every row's key and height each time a
  // drawn row is measured.
  private segmentAt = 0
  private localAt = 0
  private openAt = -1

  private find(i: number) {
    const k = this.openBefore(i)
    this.openAt = -1
    if (k === -1) {
      this.segmentAt = i
      this.localAt = 0
      return
    }
    const offset = i - this.headerRow[k]
    if (offset <= this.details[k].count) {
      this.segmentAt = this.open[k]
      this.localAt = offset
      this.openAt = k
    } else {
      this.segmentAt = this.open[k] + offset - this.details[k].count
      this.localAt = 0
    }
  }

  locate(i: number): { segment: number; local: number } {
    this.find(i)
    return { segment: this.segmentAt, local: this.localAt }
  }

  headerIndex(segment: number): number {
    let row = segment
    for (let k = 0; k < this.open.length && this.open[k] < segment; k++) row += this.details[k].count
    return row
  }

  detail(segment: number): SegmentDetail | undefined {
    const k = this.open.indexOf(segment)
    return k === -1 ? undefined : this.details[k]
  }

  // Whether row i is the last of its segment: its heading while it is closed.
  isLastOfSegment(i: number): boolean {
    this.find(i)
    return this.openAt === -1 || this.localAt === this.details[this.openAt].count
  }

  key(i: number): number {
    this.find(i)
    if (this.localAt === 0) return 2 * this.segmentAt
    return 2 * (this.keyBases[this.openAt] + this.localAt) + 1
  }

  estimate(i: number, perLine: number, lineHeight: number, headerHeight: number): number {
    this.find(i)
    const border = this.segmentAt < this.segments.count - 1 ? 1 : 0
    // The separator under a segment belongs to its last row.
    if (this.openAt === -1) return headerHeight + border
    if (this.localAt === 0) return headerHeight
    const detail = this.details[this.openAt]
    const last = this.localAt === detail.count
    return detail.estimate(this.localAt - 1, perLine, lineHeight) + (last ? 8 + border : 0)
  }
}

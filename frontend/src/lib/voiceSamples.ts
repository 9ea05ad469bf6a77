// The author's voice is learned from their rewrites of the model's prose: each passage of a generated text that
// the author replaced with their own words before saving is one sample (the model's passage, the author's
// version). Passages are whole paragraphs, so that a rewrite is compared with what it rewrote and not with the
// unchanged text around it.

/** The longest passage the backend takes as one side of a sample. */
export const MAX_SAMPLE_CHARS = 20000

export interface VoiceSamplePair {
  ai_original: string
  author_refined: string
}

const paragraphs = (text: string) =>
  text
    .split(/\n+/)
    .map((line) => line.trim())
    .filter((line) => line !== '')

/**
 * The passages of `model` that `author` rewrote: runs of paragraphs between the paragraphs both texts share
 * (their longest common sequence), where the model wrote something and the author wrote something else. Deleted
 * or added paragraphs alone are no rewrite and give no sample.
 */
export function rewrittenPassages(model: string, author: string): VoiceSamplePair[] {
  const before = paragraphs(model)
  const after = paragraphs(author)
  // common(i, j): the longest common run of before[i..] and after[j..].
  const width = after.length + 1
  const lengths = new Array<number>((before.length + 1) * width).fill(0)
  const common = (i: number, j: number) => lengths[i * width + j] ?? 0
  for (let i = before.length - 1; i >= 0; i -= 1) {
    for (let j = after.length - 1; j >= 0; j -= 1) {
      lengths[i * width + j] =
        before[i] === after[j] ? common(i + 1, j + 1) + 1 : Math.max(common(i + 1, j), common(i, j + 1))
    }
  }
  const pairs: VoiceSamplePair[] = []
  let i = 0
  let j = 0
  let fromI = 0
  let fromJ = 0
  const close = () => {
    if (i > fromI && j > fromJ) {
      const pair = { ai_original: before.slice(fromI, i).join('\n'), author_refined: after.slice(fromJ, j).join('\n') }
      if (pair.ai_original.length <= MAX_SAMPLE_CHARS && pair.author_refined.length <= MAX_SAMPLE_CHARS)
        pairs.push(pair)
    }
  }
  while (i < before.length || j < after.length) {
    if (i < before.length && j < after.length && before[i] === after[j]) {
      close()
      i += 1
      j += 1
      fromI = i
      fromJ = j
    } else if (i < before.length && j < after.length && common(i + 1, j + 1) === common(i, j)) {
      // A paragraph put in place of another: both sides move on together, so that among repeated paragraphs a
      // rewrite stays beside what it rewrote.
      i += 1
      j += 1
    } else if (j >= after.length || (i < before.length && common(i + 1, j) >= common(i, j + 1))) {
      i += 1
    } else {
      j += 1
    }
  }
  close()
  return pairs
}

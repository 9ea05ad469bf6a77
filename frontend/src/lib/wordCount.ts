/**
 * The one word count of the product, the same as the backend's (every length the author sees: the library, a
 * book card, the chapter list, the workbench's figures and the editor). Every CJK ideograph counts one, plus the
 * standalone runs of ASCII letters in what is left once those ideographs are taken out ("abc中def" is one word,
 * "abc123" none, "don't" two); punctuation, digits and blanks count nothing. wordCountCases.json holds the rows
 * both sides are checked against.
 */

const IDEOGRAPH = /[\u4E00-\u9FFF\u3400-\u4DBF\u{20000}-\u{2A6DF}\u{2A700}-\u{2CEAF}]/gu
// A word character as the backend's regex sees one: a letter or digit of any script, or the underscore.
const LATIN_WORD = /(?<![\p{L}\p{N}_])[A-Za-z]+(?![\p{L}\p{N}_])/gu

export function countWords(text: string | null | undefined): number {
  const value = text ?? ''
  if (!value.trim()) return 0
  let ideographs = 0
  const rest = value.replace(IDEOGRAPH, () => {
    ideographs += 1
    return ''
  })
  return ideographs + (/[A-Za-z]/.test(rest) ? (rest.match(LATIN_WORD)?.length ?? 0) : 0)
}

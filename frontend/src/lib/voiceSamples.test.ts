import { describe, expect, it } from 'vitest'
import { MAX_SAMPLE_CHARS, rewrittenPassages } from './voiceSamples'

describe('rewrittenPassages', () => {
  const model = ['雾从河面升起。', '船夫摇着橹，一言不发。', '岸上的灯一盏盏灭了。', '他想起了去年的冬天。'].join('\n')

  it.each([
    { name: 'an unchanged text', author: model, expected: [] },
    {
      name: 'one paragraph rewritten',
      author: ['雾从河面升起。', '船夫不说话，只管摇橹。', '岸上的灯一盏盏灭了。', '他想起了去年的冬天。'].join('\n'),
      expected: [{ ai_original: '船夫摇着橹，一言不发。', author_refined: '船夫不说话，只管摇橹。' }],
    },
    {
      name: 'two rewrites apart are two samples',
      author: ['雾起了。', '船夫摇着橹，一言不发。', '岸上的灯一盏盏灭了。', '去年冬天的事又回来了。'].join('\n'),
      expected: [
        { ai_original: '雾从河面升起。', author_refined: '雾起了。' },
        { ai_original: '他想起了去年的冬天。', author_refined: '去年冬天的事又回来了。' },
      ],
    },
    {
      name: 'two neighbouring paragraphs rewritten as three are one passage',
      author: ['雾从河面升起。', '船夫不说话。', '橹声很轻。', '灯灭了。', '他想起了去年的冬天。'].join('\n'),
      expected: [
        {
          ai_original: '船夫摇着橹，一言不发。\n岸上的灯一盏盏灭了。',
          author_refined: '船夫不说话。\n橹声很轻。\n灯灭了。',
        },
      ],
    },
    {
      name: 'rewrites among repeated paragraphs stay beside what they rewrote',
      author: ['开头改了。', '同一段。', '同一段。', '结尾改了。'].join('\n'),
      model: ['开头。', '同一段。', '同一段。', '同一段。'].join('\n'),
      expected: [
        { ai_original: '开头。', author_refined: '开头改了。' },
        { ai_original: '同一段。', author_refined: '结尾改了。' },
      ],
    },
    {
      name: 'a paragraph only deleted',
      author: ['雾从河面升起。', '岸上的灯一盏盏灭了。', '他想起了去年的冬天。'].join('\n'),
      expected: [],
    },
    { name: 'a paragraph only added', author: `${model}\n第二天，雾还没散。`, expected: [] },
    {
      name: 'blank lines and indentation are no rewrite',
      author: model
        .split('\n')
        .map((line) => `  ${line}`)
        .join('\n\n'),
      expected: [],
    },
    { name: 'a text the author wrote over an empty one', author: '全新的一段。', expected: [], model: '' },
  ])('$name', ({ author, expected, model: own }) => {
    expect(rewrittenPassages(own ?? model, author)).toEqual(expected)
  })

  it('leaves out a passage longer than the backend takes', () => {
    const long = '长'.repeat(MAX_SAMPLE_CHARS + 1)
    expect(rewrittenPassages(`开头。\n${long}`, '开头。\n短的一段。')).toEqual([])
  })
})

import { describe, expect, it } from 'vitest'
import { describeCheckout, describeReset } from './worldlineRestore'

describe('what a move back to a checkpoint tells the author', () => {
  it.each([
    [['storylines', 'plot_arc', 'head'], '故事线、情节弧已恢复为此切片的状态'],
    [['head'], '此切片未记录故事线与情节弧，故事状态未变'],
    [undefined, '此切片未记录故事线与情节弧，故事状态未变'],
  ])('a checkout of %j names what moved and that no chapter text changed', (state, said) => {
    const text = describeCheckout({ restored_state: state as string[] | undefined })
    expect(text).toContain(said)
    expect(text).toContain('章节正文未改动')
    expect(text).not.toMatch(/恢复 ?\d+ ?章/)
  })

  it('a reset counts only the chapters it deleted', () => {
    expect(describeReset({ deleted_chapters: 2 })).toContain('删除了此后写的 2 章')
    expect(describeReset({ deleted_chapters: 0 })).toContain('章节正文未改动')
  })
})

import { describe, expect, it } from 'vitest'
import { idleProgress, isReplacement, revealStep, streamingProgress, substepTone, typingSpeed } from './writingReveal'

describe('live prose reveal', () => {
  it('types 3 characters a tick and jumps past 2500 waiting', () => {
    let shown = ''
    const target = 'x'.repeat(30)
    let ticks = 0
    while (shown !== target) {
      shown = revealStep(shown, target)
      ticks += 1
    }
    expect(ticks).toBe(10)
    expect(revealStep('ab', 'ab' + 'y'.repeat(3000))).toHaveLength(3002)
    expect(revealStep('ab', 'ab' + 'y'.repeat(2500))).toBe('abyyy')
  })

  it.each([
    ['growth', '他走了', '他走了。她', false],
    ['a different beginning', '他走了', '她来了', true],
    ['only the first 80 characters count', 'a'.repeat(100), 'a'.repeat(80) + 'b', false],
    ['nothing before', '', '任何', false],
  ])('tells %s', (_name, previous, next, replaced) => expect(isReplacement(previous, next)).toBe(replaced))

  it('measures the speed after a second of growth', () => {
    expect(typingSpeed({ at: 0, length: 10 }, 50, 500)).toBeNull()
    expect(typingSpeed({ at: 0, length: 10 }, 10, 2000)).toBeNull()
    expect(typingSpeed({ at: 0, length: 10 }, 70, 2000)).toBe(30)
  })

  it('labels the progress against the target', () => {
    expect(streamingProgress(2600, 2500, 1800)).toEqual({
      percent: 100,
      overTarget: true,
      label: '收束中 2600 字 → 约 2500（已定 1800）',
    })
    expect(streamingProgress(2575, 2500, 0)).toEqual({ percent: 100, overTarget: true, label: '2575/2500（100%）' })
    expect(streamingProgress(1250, 2500, 0)).toEqual({ percent: 50, overTarget: false, label: '1250/2500（50%）' })
    expect(streamingProgress(0, 2500, 0)).toBeNull()
    expect(idleProgress(500, 2500)?.label).toBe('500/2500（20%）')
  })

  it.each([
    ['llm_calling', 'active'],
    ['outline_planning', 'plan'],
    ['act_planning', 'plan'],
    ['context_assembly', 'prepare'],
    ['chapter_persist', 'finish'],
    ['audit_voice', 'audit'],
    ['', 'none'],
  ])('colours sub-step %j as %s', (substep, tone) => expect(substepTone(substep)).toBe(tone))
})

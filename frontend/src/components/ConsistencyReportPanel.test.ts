import { describe, expect, it, vi } from 'vitest'
import { click, findAll, mountPlain, textOf } from '../lib/testing/plainRenderer'
import ConsistencyReportPanel from './ConsistencyReportPanel.vue'

const sectionTitles = (root: ReturnType<typeof mountPlain>['root']) =>
  findAll(root, (node) => node.tag === 'details').map((section) => ({
    title: textOf(findAll(section, (node) => node.tag === 'summary')[0]!),
    open: section.props.open,
  }))

describe('ConsistencyReportPanel', () => {
  it.each([
    { name: 'only suggestions', report: { suggestions: ['补一处伏笔'] }, sections: ['建议'] },
    {
      name: 'issues and warnings',
      report: {
        issues: [{ severity: 'critical', description: 'a' }],
        warnings: [{ severity: 'minor', description: 'b' }],
        suggestions: [],
      },
      sections: ['问题', '警告'],
    },
  ])('opens only the sections with entries: $name', ({ report, sections }) => {
    const { root } = mountPlain(ConsistencyReportPanel, { report })
    expect(sectionTitles(root)).toEqual(sections.map((title) => ({ title, open: true })))
    expect(textOf(root)).not.toContain('暂无一致性问题或建议')
  })

  it('says there is nothing to report for an empty report, and nothing at all without one', () => {
    const empty = mountPlain(ConsistencyReportPanel, {
      report: { issues: [], warnings: [], suggestions: [] },
      tokenCount: 1200,
    })
    expect(textOf(empty.root)).toContain('一致性报告')
    expect(textOf(empty.root)).toContain('约 1200 tokens')
    expect(textOf(empty.root)).toContain('暂无一致性问题或建议')
    expect(textOf(mountPlain(ConsistencyReportPanel, { report: null }).root)).toBe('')
  })

  it("hands a finding's location to the parent and tags severities in their own words", () => {
    const onLocationClick = vi.fn()
    const report = {
      issues: [
        { severity: 'CRITICAL', type: 'timeline', location: 12, description: '时间线冲突' },
        { severity: 'odd', description: '无位置' },
        { severity: '', description: '空级别' },
      ],
      suggestions: ['第一条', '第二条'],
    }
    const { root } = mountPlain(ConsistencyReportPanel, { report, onLocationClick })
    const buttons = findAll(root, (node) => node.tag === 'button')
    expect(buttons.map((button) => textOf(button).trim())).toEqual(['位置 12'])
    click(buttons[0]!)
    expect(onLocationClick).toHaveBeenCalledWith('12')
    const text = textOf(root)
    expect(text).toContain('严重')
    expect(text).toContain('odd')
    expect(text).toContain('—')
    expect(
      findAll(root, (node) => node.tag === 'ol')[0]!
        .children.filter((node) => node.tag === 'li')
        .map(textOf),
    ).toEqual(['第一条', '第二条'])
  })

  it("names a finding's kind and the checker's English findings in Chinese", () => {
    const report = {
      issues: [
        {
          severity: 'critical',
          type: 'CHARACTER_INCONSISTENCY',
          location: 1,
          description: "Character '沈舟' not found in Bible",
        },
      ],
    }
    const text = textOf(mountPlain(ConsistencyReportPanel, { report }).root)
    expect(text).toContain('人物不一致')
    expect(text).toContain('故事圣经里没有角色「沈舟」')
    expect(text).not.toMatch(/Character|Bible|INCONSISTENCY/)
  })
})

/** Pure theme rules: stored words, the font scale, and the component library's overrides per palette. */
import type { GlobalThemeOverrides } from 'naive-ui'

export type ThemeMode = 'light' | 'dark' | 'anchor' | 'auto'
export type FontSizePreset = 'small' | 'medium' | 'large' | 'xlarge'

export const readThemeMode = (stored: string): ThemeMode =>
  stored === 'dark' || stored === 'anchor' || stored === 'auto' || stored === 'light' ? stored : 'light'

export const FONT_SCALE: Record<FontSizePreset, number> = { small: 0.875, medium: 1, large: 1.125, xlarge: 1.25 }

export const readFontSizePreset = (stored: string): FontSizePreset =>
  Object.hasOwn(FONT_SCALE, stored) ? (stored as FontSizePreset) : 'medium'

export const scaled = (px: number, factor: number): string => `${Math.round(px * factor * 10) / 10}px`

export interface Palette {
  primary: string
  primaryHover: string
  primaryPressed: string
  primarySuppl: string
  text1: string
  text2: string
  text3: string
  border: string
  divider: string
  surface: string
  stripedRow: string
  hoveredRow: string
  inputBg: string
  drawer: string
  selectionBorder: string
}

export const palettes: Record<'light' | 'dark' | 'anchor', Palette> = {
  light: {
    primary: '#4f46e5',
    primaryHover: '#6366f1',
    primaryPressed: '#4338ca',
    primarySuppl: '#818cf8',
    text1: '#0f172a',
    text2: '#475569',
    text3: '#64748b',
    border: 'rgba(15, 23, 42, 0.09)',
    divider: 'rgba(15, 23, 42, 0.06)',
    surface: '#ffffff',
    stripedRow: '#f8fafc',
    hoveredRow: '#f8fafc',
    inputBg: '#ffffff',
    drawer: '#eef1f6',
    selectionBorder: '#4f46e5',
  },
  dark: {
    primary: '#818cf8',
    primaryHover: '#a5b4fc',
    primaryPressed: '#6366f1',
    primarySuppl: '#c7d2fe',
    text1: '#e2e8f0',
    text2: '#94a3b8',
    text3: '#64748b',
    border: 'rgba(148, 163, 184, 0.12)',
    divider: 'rgba(148, 163, 184, 0.08)',
    surface: '#1a2235',
    stripedRow: '#161d2e',
    hoveredRow: '#232d42',
    inputBg: '#161d2e',
    drawer: '#121826',
    selectionBorder: '#818cf8',
  },
  anchor: {
    primary: '#c9a227',
    primaryHover: '#ddb930',
    primaryPressed: '#a88a1f',
    primarySuppl: '#e8c84a',
    text1: '#f0ead6',
    text2: '#c4b99a',
    text3: '#8a8070',
    border: 'rgba(201, 162, 39, 0.14)',
    divider: 'rgba(201, 162, 39, 0.06)',
    surface: '#111620',
    stripedRow: '#0d1018',
    hoveredRow: '#181f2e',
    inputBg: '#0d1018',
    drawer: '#0a0c10',
    selectionBorder: '#c9a227',
  },
}

export function themeOverrides(palette: Palette, factor: number, fontFamily: string): GlobalThemeOverrides {
  const s = (px: number) => scaled(px, factor)
  return {
    common: {
      fontFamily,
      borderRadius: s(9),
      borderRadiusSmall: s(7),
      fontSize: s(13),
      fontSizeMedium: s(14),
      lineHeight: '1.5',
      heightMedium: s(32),
      // Small and tiny controls (the desk's buttons, the panel tabs) follow the preset as well.
      fontSizeMini: s(12),
      fontSizeTiny: s(12),
      fontSizeSmall: s(13),
      fontSizeLarge: s(15),
      fontSizeHuge: s(16),
      heightMini: s(16),
      heightTiny: s(22),
      heightSmall: s(28),
      heightLarge: s(40),
      heightHuge: s(46),
      primaryColor: palette.primary,
      primaryColorHover: palette.primaryHover,
      primaryColorPressed: palette.primaryPressed,
      primaryColorSuppl: palette.primarySuppl,
      textColor1: palette.text1,
      textColor2: palette.text2,
      textColor3: palette.text3,
      textColorBase: palette.text1,
      borderColor: palette.border,
      dividerColor: palette.divider,
      cardColor: palette.surface,
      modalColor: palette.surface,
      popoverColor: palette.surface,
      tableColor: palette.surface,
      tableHeaderColor: palette.surface,
      tableColorStriped: palette.stripedRow,
      tableColorHover: palette.hoveredRow,
      inputColor: palette.inputBg,
    },
    Card: { borderRadius: s(12), paddingMedium: s(14), color: palette.surface },
    Button: { borderRadiusMedium: s(9), borderRadiusSmall: s(9), borderRadiusLarge: s(9), borderRadiusTiny: s(9) },
    Input: {
      borderRadius: s(9),
      color: palette.inputBg,
      borderFocus: `1px solid ${palette.selectionBorder}`,
      borderHover: `1px solid ${palette.selectionBorder}`,
    },
    Select: {
      peers: {
        InternalSelection: {
          color: palette.inputBg,
          borderActive: `1px solid ${palette.selectionBorder}`,
          borderFocus: `1px solid ${palette.selectionBorder}`,
        },
      },
    },
    Scrollbar: { width: s(6), height: s(6), borderRadius: s(3) },
    DataTable: { borderRadius: s(9), thFontWeight: '600' },
    Tag: { borderRadius: s(5) },
    Progress: { railColor: palette.divider },
    Drawer: { bodyPadding: '0', color: palette.drawer },
    Alert: { border: 'none', color: palette.surface },
    Tabs: {
      tabFontSizeSmall: s(13),
      tabFontSizeMedium: s(14),
      tabFontSizeLarge: s(16),
      tabTextColorActiveLine: palette.primary,
      barColor: palette.primary,
      tabTextColorHoverLine: palette.text2,
    },
    Switch: { railColorActive: palette.primary },
    Form: { labelTextColor: palette.text2 },
  }
}

// Section registry of the administration page. A section is a titled panel
// with its own nav entry; later features add theirs with registerSection()
// from their own module, imported once in main.ts.

export interface SectionContext {
  /** The signed-in administrator, from the page context. */
  user: { id?: number; username?: string; role?: string };
  desktopMode: boolean;
  /** Opens another section, optionally with a sub-path after the id. */
  navigate: (id: string) => void;
}

export interface Section {
  id: string;
  title: string;
  icon: string;
  /** Position in the navigation; lower first. */
  order: number;
  /** Short description shown under the section title. */
  description?: string;
  /** Fills the container; may return a clean-up function run when leaving. */
  render: (container: HTMLElement, ctx: SectionContext) => void | (() => void) | Promise<void | (() => void)>;
}

const sections: Section[] = [];

export function registerSection(section: Section): void {
  if (sections.some((s) => s.id === section.id)) throw new Error(`Sección duplicada: ${section.id}`);
  sections.push(section);
  sections.sort((a, b) => a.order - b.order);
}

export function allSections(): readonly Section[] {
  return sections;
}

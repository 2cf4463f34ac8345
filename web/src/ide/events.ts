// Shared state of the IDE page and the events its panels exchange.

export interface WorkspaceInfo {
  id: string;
  type: string;
  label: string;
  path?: string;
  description?: string;
  quota_bytes?: number;
  usage_bytes?: number;
}

export interface IdeContext {
  app_name?: string;
  desktop_mode?: boolean;
  demo_mode?: boolean;
  asset_version?: string;
  usage?: number;
  password_change_required?: boolean;
  user?: { username?: string; role?: string; full_name?: string; quota_bytes?: number };
  r_versions?: { id: number; version: string; binary_path?: string }[];
  request?: { path?: string; query?: Record<string, string> };
}

type Handler<T> = (value: T) => void;

export class Channel<T> {
  private handlers: Handler<T>[] = [];
  on(h: Handler<T>): void { this.handlers.push(h); }
  emit(v: T): void { for (const h of this.handlers) h(v); }
}

export const bus = {
  /** Something in the workspace changed on disk (usage must be refreshed). */
  filesChanged: new Channel<{ workspace: string; dir?: string }>(),
  /** Open a file in the preview pane. */
  preview: new Channel<{ workspace: string; path: string; reload?: boolean }>(),
  /** Open a text file in the editor. */
  openFile: new Channel<{ workspace: string; path: string }>(),
  /** Send code to the R console. */
  runInConsole: new Channel<string>(),
  workspaceChanged: new Channel<WorkspaceInfo>(),
};

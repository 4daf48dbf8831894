// The lines of a program's standard error that are GLib critical warnings: any GLib domain
// ("Gtk-CRITICAL **", "GLib-GObject-CRITICAL **") and g_critical without one.

const criticalLine = /^.*\bCRITICAL \*\*.*$/gm;

export function criticalLines(text) {
  return text.match(criticalLine) ?? [];
}

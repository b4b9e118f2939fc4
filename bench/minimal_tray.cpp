// The least a GTK program does to show a tray icon: the yardstick bench_gtk measures the
// shell's start-up against. Takes the icon's image file as its argument.
// The XEmbed status icon is deprecated API by nature; it is still what XEmbed trays speak.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkStatusIcon* icon =
      argc > 1 ? gtk_status_icon_new_from_file(argv[1]) : gtk_status_icon_new_from_icon_name("image-missing");
  gtk_status_icon_set_tooltip_text(icon, "minimal tray");
  gtk_main();
  return 0;
}

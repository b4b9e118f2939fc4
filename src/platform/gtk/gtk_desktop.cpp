// The GTK desktop: filled in next.

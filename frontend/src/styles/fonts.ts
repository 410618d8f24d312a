// Inter in the four weights the interface uses; each file set covers the Latin,
// Latin-extended, Cyrillic, Cyrillic-extended, Greek, Greek-extended and
// Vietnamese subsets as woff2 with a woff fallback, shown with font-display swap.
import '@fontsource/inter/300.css';
import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';

// Circular flag images, rendered to PNG at build time (see flags.config.ts).
import at from './generated/flags/at.png';
import de from './generated/flags/de.png';
import fi from './generated/flags/fi.png';
import fr from './generated/flags/fr.png';
import gb from './generated/flags/gb.png';
import nl from './generated/flags/nl.png';
import se from './generated/flags/se.png';
import us from './generated/flags/us.png';

export const FLAG_IMAGES: Record<string, string> = {
  AT: at,
  DE: de,
  FI: fi,
  FR: fr,
  GB: gb,
  NL: nl,
  SE: se,
  US: us,
};

import { createRoot } from 'react-dom/client';
import './styles/fonts';
import './styles/app.css';
import { App } from './App';

createRoot(document.getElementById('root') as HTMLElement).render(<App />);

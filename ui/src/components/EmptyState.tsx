import type { ReactNode } from "react";
import { AppIcon } from "./AppIcon";
import "../styles/empty-state.css";

interface Props {
  // The block's classes: `files-empty` (with `compact`), `welcome-empty`, `inspector-placeholder`.
  className: string;
  // The icon tile: its class, icon and size; none for a block without a tile.
  tile?: { className: string; icon: string; size: number };
  // h1 for a view's only content, h3 inside a view.
  headingLevel?: "h1" | "h3";
  heading: string;
  text: string;
  children?: ReactNode;
}

// A block that stands where content would be: an icon tile, a heading, a line of text and any
// buttons.
export function EmptyState({ className, tile, headingLevel = "h3", heading, text, children }: Props) {
  const Heading = headingLevel;
  return (
    <div className={className}>
      {tile && (
        <div className={tile.className}>
          <AppIcon name={tile.icon} size={tile.size} />
        </div>
      )}
      <Heading>{heading}</Heading>
      <p>{text}</p>
      {children}
    </div>
  );
}

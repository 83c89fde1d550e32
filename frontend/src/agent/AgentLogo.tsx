import type { Agent } from "../contracts";

// Our own small marks for the two agents: a warm eight-armed spark for Claude
// Code and a prompt inside a rounded hexagon for Codex. They identify the
// agent at a glance; they are decoration, so assistive technology skips them.
export function AgentLogo({ agent, size = 23, className }: { agent: Agent; size?: number; className?: string }) {
  return (
    <svg
      data-slot="agent-logo"
      data-agent={agent}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      className={className}
    >
      {agent === "claude" ? (
        <g fill="#D97757">
          {[0, 45, 90, 135].map((deg) => (
            <rect key={deg} x="10.6" y="2.5" width="2.8" height="19" rx="1.4" transform={`rotate(${deg} 12 12)`} />
          ))}
        </g>
      ) : (
        <path
          fill="currentColor"
          fillRule="evenodd"
          d="M10.5 2.4a3 3 0 0 1 3 0l6.8 3.9a3 3 0 0 1 1.5 2.6v7.8a3 3 0 0 1-1.5 2.6l-6.8 3.9a3 3 0 0 1-3 0l-6.8-3.9a3 3 0 0 1-1.5-2.6V8.9a3 3 0 0 1 1.5-2.6zM7.6 9.2a.9.9 0 0 0 0 1.3L9.6 12l-2 1.5a.9.9 0 1 0 1.1 1.4l2.9-2.2a.9.9 0 0 0 0-1.4L8.7 9.1a.9.9 0 0 0-1.1.1zm4.9 4.7a.9.9 0 1 0 0 1.8h3.6a.9.9 0 1 0 0-1.8z"
        />
      )}
    </svg>
  );
}

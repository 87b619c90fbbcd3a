// The service base URL that the interface always stores before it restores or makes a sign-in.
// Its host is a deployment setting, given to the build in the environment variable VITE_QUARRIN_SERVER_URL.
const fallback = 'http://127.0.0.1:8000/agent-api';

export const builtinServerUrl: string = (import.meta.env.VITE_QUARRIN_SERVER_URL as string | undefined) || fallback;

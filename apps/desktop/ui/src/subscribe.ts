// Event subscriptions made in effects: subscribe when the effect runs, and stop when it is cleaned
// up, waiting for a subscription that is still being made so that none is left behind.
import { listen } from './shell';

// Subscribes `handler` to the payloads of `event`; returns the clean-up for an effect. After the
// clean-up no payload reaches the handler, even one delivered before the stop has completed.
export function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  let active = true;
  const pending = (async () => listen<T>(event, (delivery) => {
    if (active) handler(delivery.payload);
  }))();
  // A refused subscription is not reported; the others stay in force.
  pending.catch(() => {});
  return () => {
    active = false;
    pending.then((stop) => stop()).catch(() => {});
  };
}

export const route = "conversation";

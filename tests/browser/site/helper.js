export const greeting = 'hello from helper.js';

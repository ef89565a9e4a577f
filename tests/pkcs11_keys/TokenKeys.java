// Java's SunPKCS11 provider making and using keys in the token.
//   java TokenKeys.java <config> <pin> make <dir>: generates an RSA-2048 key pair and
//     an AES-256 key in the token, signs SHA256withRSA and checks the signature,
//     encrypts with AES/CBC/PKCS5Padding and checks the round trip, stores the AES
//     key under the alias "aes" and leaves a ciphertext and its IV in dir.
//   java TokenKeys.java <config> <pin> session <dir>: as make, with session keys
//     only: nothing is stored.
//   java TokenKeys.java <config> <pin> use <dir>: finds the AES key again and
//     decrypts the ciphertext the first process left.
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.util.Arrays;
import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;
import javax.crypto.spec.IvParameterSpec;

public class TokenKeys {
  static final byte[] MESSAGE = "made and used by SunPKCS11".getBytes();

  public static void main(String[] args) throws Exception {
    Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
    KeyStore store = KeyStore.getInstance("PKCS11", provider);
    store.load(null, args[1].toCharArray());
    Path dir = Path.of(args[3]);
    if (!args[2].equals("use")) {
      make(provider, store, dir, args[2].equals("make"));
    } else {
      use(provider, store, dir);
    }
    System.out.println("ok " + args[2]);
  }

  static void make(Provider provider, KeyStore store, Path dir, boolean keep) throws Exception {
    KeyPairGenerator pairs = KeyPairGenerator.getInstance("RSA", provider);
    pairs.initialize(2048);
    KeyPair pair = pairs.generateKeyPair();
    Signature signer = Signature.getInstance("SHA256withRSA", provider);
    signer.initSign(pair.getPrivate());
    signer.update(MESSAGE);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance("SHA256withRSA", provider);
    verifier.initVerify(pair.getPublic());
    verifier.update(MESSAGE);
    check(verifier.verify(signature), "the RSA signature verifies");

    KeyGenerator keys = KeyGenerator.getInstance("AES", provider);
    keys.init(256);
    SecretKey aes = keys.generateKey();
    Cipher cipher = Cipher.getInstance("AES/CBC/PKCS5Padding", provider);
    cipher.init(Cipher.ENCRYPT_MODE, aes);
    byte[] iv = cipher.getIV();
    byte[] ciphertext = cipher.doFinal(MESSAGE);
    cipher.init(Cipher.DECRYPT_MODE, aes, new IvParameterSpec(iv));
    check(Arrays.equals(cipher.doFinal(ciphertext), MESSAGE), "the AES round trip");
    if (!keep) return;
    store.setEntry("aes", new KeyStore.SecretKeyEntry(aes), null);
    Files.write(dir.resolve("iv"), iv);
    Files.write(dir.resolve("ciphertext"), ciphertext);
  }

  static void use(Provider provider, KeyStore store, Path dir) throws Exception {
    SecretKey aes = (SecretKey) store.getKey("aes", null);
    check(aes != null, "the AES key is found again");
    Cipher cipher = Cipher.getInstance("AES/CBC/PKCS5Padding", provider);
    cipher.init(Cipher.DECRYPT_MODE, aes, new IvParameterSpec(Files.readAllBytes(dir.resolve("iv"))));
    check(Arrays.equals(cipher.doFinal(Files.readAllBytes(dir.resolve("ciphertext"))), MESSAGE),
          "the first process's ciphertext decrypts");
  }

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }
}
